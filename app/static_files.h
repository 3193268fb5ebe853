// Serving the files of a directory tree (rendered clips, the front end's built files).
//
// Files are streamed from disk in small pieces, never read whole into memory, so a long
// clip costs no more memory than a short one. One byte range per request is honoured
// (206, or 416 past the end; several ranges get the whole file), HEAD is answered without a
// body, and ETag/If-None-Match and If-Range keep browsers from mixing an old render with a new
// one. Safe to call from any server thread.
//
// A request never reads outside `root`: a ".." segment, an encoded slash or backslash, a NUL
// byte, or a symbolic link that leads out of the tree is answered as if the file were missing.
#pragma once

#include <filesystem>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarnwick {

enum class StaticMode {
  FILES_ONLY,   // a directory or a missing file is a plain 404
  INDEX_PAGES,  // a directory answers with its index.html; a missing file with the tree's
                // 404.html (status 404) when there is one
};

// Answers `req` with the file `relative` (the decoded URL path below the tree's prefix) of
// the directory `root`. A plain 404 leaves the body empty for the error handler to fill.
void serve_static(const httplib::Request& req, httplib::Response& res,
                  const std::filesystem::path& root, const std::string& relative, StaticMode mode);

// The Content-Type for a file name, by its extension ("video/mp4" for .mp4);
// "application/octet-stream" when the extension is unknown.
std::string content_type_for(const std::filesystem::path& name);

}  // namespace tarnwick
