; The Windows installer: a per-user install that needs no administrator rights.
;   makensis -DVERSION=<v> -DBUNDLE=<folder with tarnwick.exe> -DOUTFILE=<setup.exe> installer.nsi
; Silent install: setup.exe /S [/D=<folder>] (/D last, unquoted). Silent uninstall keeps the
; user's data unless /REMOVEDATA is given.

Unicode true
; Debian's 64-bit Wine runs no 32-bit installer, and the program is 64-bit anyway.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef BUNDLE
  !error "BUNDLE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Tarnwick-${VERSION}-setup.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick"

Name "Tarnwick"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Tarnwick"
InstallDirRegKey HKCU "Software\Tarnwick" "InstallDir"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Tarnwick"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; Replaces the program's files; the user's data lives elsewhere (LOCALAPPDATA\Tarnwick).
  File /r "${BUNDLE}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall Tarnwick.exe"
  WriteRegStr HKCU "Software\Tarnwick" "InstallDir" "$INSTDIR"

  CreateShortCut "$SMPROGRAMS\Tarnwick.lnk" "$INSTDIR\tarnwick.exe" "--open-browser" "$INSTDIR\tarnwick.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tarnwick"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tarnwick"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarnwick.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall Tarnwick.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall Tarnwick.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Tarnwick.lnk"
  RMDir /r "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Tarnwick"

  ; The videos, clips and settings are the user's work: kept unless asked for.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also delete your videos, clips and settings in $LOCALAPPDATA\Tarnwick?" /SD IDNO IDNO keep
  ${EndIf}
  RMDir /r "$LOCALAPPDATA\Tarnwick"
  keep:
SectionEnd
