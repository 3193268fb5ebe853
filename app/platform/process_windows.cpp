#include "app/platform/process.h"

// How a child is started and collected on Windows:
//  (1) The command line is quoted so that the child's C runtime splits it back into exactly
//      cmd[1..] (CommandLineToArgvW's rules, which the older msvcrt that the bundled 2018
//      ffmpeg.exe uses agrees with for what we write: we never put "" inside quotes). Names,
//      arguments and the environment cross the boundary as UTF-16.
//  (2) The child inherits exactly three handles: NUL as standard input and the write ends of
//      our two pipes (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). The HTTP library's sockets are not
//      among them, so a child never holds a client's connection open. ffmpeg reads commands
//      from its standard input; NUL gives it none.
//  (3) The child starts suspended, joins a job object of its own that kills everything in it
//      when the job's last handle closes, and only then runs. Our process holds that handle
//      until the child is collected, so the child ends with our process however that ends (the
//      Shut down button, a crash, a kill), the Windows counterpart of PR_SET_PDEATHSIG;
//      cancelling terminates the job.
//  (4) Standard error is read on a thread of its own while this thread reads standard output,
//      so a child filling either pipe never blocks. On every way out, also by exception, a
//      child still running is terminated before the reader thread is joined and the handles
//      closed: no orphan, no hang.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cwctype>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "app/platform/windows_error.h"
#include "app/platform/windows_text.h"
#include "app/utils/cancellation.h"

namespace tarnwick::platform {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose read end stays ours and whose write end the child inherits.
struct Pipe {
  Handle read, write;
  explicit Pipe(DWORD size) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, size)) throw windows_error(GetLastError(), "cannot create a pipe");
    read.reset(r);
    write.reset(w);
    if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      throw windows_error(GetLastError(), "cannot create a pipe");
  }
};

// One argument as the child's runtime reads it back: backslashes are literal except before a
// quote, where 2n (+1 for an escaped quote) stand for n.
std::wstring _quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
      break;
    }
    if (arg[i] == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring _command_line(const std::wstring& program, const std::vector<std::string>& cmd) {
  // The program name is read up to the closing quote with no escapes: quote it whole.
  std::wstring line = L"\"" + program + L"\"";
  for (size_t i = 1; i < cmd.size(); ++i)
    line += L" " + _quoted(widen(cmd[i], "cannot start " + cmd[0] + ": argument " + std::to_string(i)));
  return line;
}

bool _is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The program file: the name itself when it names a folder, else the first match along PATH
// (not the current or the program's folder, unlike CreateProcess's own search, so that a
// file dropped into the data folder is never run instead of the tool). ".exe" is tried after
// the name as given when the name has no extension: settings say "ffmpeg" on both platforms.
std::wstring _resolve_program(const std::string& program) {
  const std::wstring name = widen(program, "cannot start " + program);
  const auto candidates = [](const std::wstring& path) {
    std::vector<std::wstring> out{path};
    const size_t base = path.find_last_of(L"\\/:");
    if (path.find(L'.', base == std::wstring::npos ? 0 : base) == std::wstring::npos)
      out.push_back(path + L".exe");
    return out;
  };
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& c : candidates(name))
      if (_is_file(c)) return c;
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "cannot start " + program);
  }
  std::wstring path(32767, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find(L';', start), path.size());
    std::wstring dir = path.substr(start, end - start);
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (!dir.empty()) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      for (const auto& c : candidates(dir + name))
        if (_is_file(c)) return c;
    }
    start = end + 1;
  }
  throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                          "cannot start " + program);
}

std::wstring _upper_name(const std::wstring& entry) {
  // "=C:=C:\dir" entries (each drive's current folder) keep their leading '='.
  const size_t eq = entry.find(L'=', 1);
  std::wstring name = entry.substr(0, eq);
  for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// Our environment with `extra_env` added or replacing entries of the same name (names compare
// without case, as Windows does), sorted by name as CreateProcess documents.
std::wstring _environment_block(const std::vector<std::string>& extra_env) {
  std::vector<std::wstring> entries;
  for (const auto& e : extra_env) entries.push_back(widen(e, "cannot set up the environment: " + e));
  std::vector<std::wstring> names;
  for (const auto& e : entries) names.push_back(_upper_name(e));
  std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> inherited(GetEnvironmentStringsW(),
                                                                         &FreeEnvironmentStringsW);
  for (const wchar_t* e = inherited.get(); e && *e; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    if (std::find(names.begin(), names.end(), _upper_name(entry)) == names.end()) entries.push_back(entry);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _upper_name(a) < _upper_name(b);
  });
  std::wstring block;
  for (const auto& e : entries) block.append(e).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A started child in its job. The destructor covers every way out: a child still running is
// terminated and waited for, so no output pipe stays written to.
class Child {
 public:
  Child(Handle& process, Handle& job) : process_(process), job_(job) {
    if (cancellation_) cancellation_->watch_child(reinterpret_cast<ChildId>(job_.get()));
  }
  ~Child() {
    if (!ended_) {
      TerminateJobObject(job_.get(), 1);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  DWORD wait() {
    WaitForSingleObject(process_.get(), INFINITE);
    // Before the job handle can close: a cancel must not reach a handle that names another object.
    if (cancellation_) cancellation_->clear_child();
    ended_ = true;
    DWORD code = 1;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  Handle& process_;
  Handle& job_;
  Cancellation* cancellation_ = current_cancellation();
  bool ended_ = false;
};

// Reads `pipe` until the child's end closes, into `sink` or to `on_output`.
void _read_all(HANDLE pipe, std::string* sink, const ChildOutput* on_output) {
  std::array<char, 65536> buf;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) return;  // the end of the output
      throw windows_error(err, "cannot read a child's output");
    }
    if (n == 0) continue;
    if (on_output)
      (*on_output)(buf.data(), n);
    else
      sink->append(buf.data(), n);
  }
}

Handle _kill_on_close_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) throw windows_error(GetLastError(), "cannot create a job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    throw windows_error(GetLastError(), "cannot create a job object");
  return job;
}

Handle _null_input() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                       OPEN_EXISTING, 0, nullptr));
  if (!h) throw windows_error(GetLastError(), "cannot open NUL");
  return h;
}

// The attribute list that limits what the child inherits to `handles`.
class InheritOnly {
 public:
  explicit InheritOnly(std::array<HANDLE, 3>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
      throw windows_error(GetLastError(), "cannot set up a child's handles");
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   sizeof(HANDLE) * handles.size(), nullptr, nullptr)) {
      const DWORD err = GetLastError();
      DeleteProcThreadAttributeList(list_);
      throw windows_error(err, "cannot set up a child's handles");
    }
  }
  ~InheritOnly() { DeleteProcThreadAttributeList(list_); }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

void kill_child(ChildId id) { TerminateJobObject(reinterpret_cast<HANDLE>(id), 1); }

ChildEnd run_child(const std::vector<std::string>& cmd, const std::vector<std::string>& extra_env,
                   std::string& out_text, std::string& err_text, const ChildOutput* on_output,
                   const std::filesystem::path& working_dir) {
  assert(!cmd.empty());
  // Absolute, so that a relative name is found from our folder, not the child's.
  const std::wstring program = std::filesystem::absolute(_resolve_program(cmd[0])).native();
  const std::wstring dir = working_dir.empty() ? std::wstring() : std::filesystem::absolute(working_dir).native();
  std::wstring command_line = _command_line(program, cmd);
  std::wstring environment = _environment_block(extra_env);
  Handle job = _kill_on_close_job();

  // Room for a few frames, so a tool producing them keeps working while the last is used.
  Pipe out(on_output ? 1 << 20 : 0), err(0);
  Handle null_input = _null_input();
  std::array<HANDLE, 3> inherited{null_input.get(), out.write.get(), err.write.get()};
  InheritOnly inherit_only(inherited);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = inherit_only.get();
  PROCESS_INFORMATION info{};
  // No console window of its own: the packaged program has none to share either.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      CREATE_NO_WINDOW;
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      environment.data(), dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info))
    throw windows_error(GetLastError(), "cannot start " + cmd[0]);
  Handle process(info.hProcess), thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD e = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    throw windows_error(e, "cannot start " + cmd[0]);
  }
  Child child(process, job);  // from here the child ends on every way out
  ResumeThread(thread.get());
  thread.reset();
  // Only the child holds the write ends now: the pipes end when it does.
  out.write.reset();
  err.write.reset();
  null_input.reset();

  std::exception_ptr err_failure;
  std::thread err_reader([&] {
    try {
      _read_all(err.read.get(), &err_text, nullptr);
    } catch (...) {
      err_failure = std::current_exception();
    }
  });
  try {
    _read_all(out.read.get(), &out_text, on_output);
  } catch (...) {
    kill_child(reinterpret_cast<ChildId>(job.get()));
    err_reader.join();
    throw;
  }
  err_reader.join();
  if (err_failure) std::rethrow_exception(err_failure);
  return {ChildEnd::How::Exited, static_cast<int>(child.wait())};
}

}  // namespace tarnwick::platform
