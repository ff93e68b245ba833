#pragma once

#include <filesystem>
#include <string>

// Maps a request target onto a file below the served folder. Anything that
// could reach outside the folder is refused: targets that are not a plain
// absolute path, "." and ".." components (also when percent-encoded, since
// the path is checked after decoding), backslashes, NUL bytes, and symbolic links whose destination
// lies outside the folder.
namespace ServePath {

enum class Outcome
{
    File,       // serve `file`
    NotFound,   // nothing servable there (missing, a folder, a link leaving the root,
                // an empty component)
    BadRequest, // a target no plain file request ever sends
};

struct Resolution
{
    Outcome outcome = Outcome::NotFound;
    std::filesystem::path file; // canonical path of the file to serve
};

// root must be canonical. rawTarget is the request target as sent,
// decodedPath its path part after percent-decoding.
Resolution Resolve(const std::filesystem::path& root, const std::string& rawTarget,
                   const std::string& decodedPath);

// The folder requests are answered from. When folder holds a symbolic link
// named "current" (kel_publish switches its trees that way), the tree it
// names at this moment; an empty path when that link is broken or leads
// outside folder. Otherwise folder itself. folder must be canonical.
std::filesystem::path ServedRoot(const std::filesystem::path& folder);

// True when path equals root or lies below it; both canonical.
bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path);

} // namespace ServePath
