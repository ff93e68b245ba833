/*
 * Turns the path of a request into a file below the served root in two stages: the text is checked
 * component by component, then the file system resolves the joined path and the result is checked
 * again. ServedRoot picks the root, and Resolve takes it in canonical form. Both rely on IsInside,
 * which compares names only and so needs paths whose links are already resolved.
 */
#include "servepath.h"

#include <system_error>
#include <vector>

namespace ServePath {

namespace {

// Empty components are kept, because Resolve rejects folders by them: "/a/b" gives "a" and "b",
// "/a/" gives "a" and "", and "/" gives a single "".
std::vector<std::string> splitComponents(const std::string& path)
{
    std::vector<std::string> parts;
    std::string::size_type start = 1; // skip the leading "/"
    while (start <= path.size()) {
        const std::string::size_type end = path.find('/', start);
        const std::string::size_type stop = end == std::string::npos ? path.size() : end;
        parts.push_back(path.substr(start, stop - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

bool isSafeComponent(const std::string& part)
{
    if (part == "." || part == "..")
        return false;
    return part.find('\\') == std::string::npos && part.find('\0') == std::string::npos;
}

} // namespace

bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path)
{
    auto rootIt = root.begin();
    auto pathIt = path.begin();
    // Whole components are compared, so /srv/lib2 is not inside /srv/lib although the text begins
    // the same.
    for (; rootIt != root.end(); ++rootIt, ++pathIt) {
        if (pathIt == path.end() || *rootIt != *pathIt)
            return false;
    }
    return true;
}

std::filesystem::path ServedRoot(const std::filesystem::path& folder)
{
    const std::filesystem::path link = folder / "current";
    std::error_code error;
    if (!std::filesystem::is_symlink(link, error))
        return folder;
    const std::filesystem::path tree = std::filesystem::canonical(link, error);
    // IsInside accepts equal paths, so a link back to folder itself needs its own test.
    if (error || tree == folder || !IsInside(folder, tree) ||
        !std::filesystem::is_directory(tree, error))
        return std::filesystem::path();
    return tree;
}

Resolution Resolve(const std::filesystem::path& root, const std::string& rawTarget,
                   const std::string& decodedPath)
{
    Resolution result;
    // Only the origin form ("/path") is a file request; the absolute form
    // ("http://host/path") and "*" are refused rather than reinterpreted.
    if (rawTarget.empty() || rawTarget.front() != '/' || decodedPath.empty() ||
        decodedPath.front() != '/') {
        result.outcome = Outcome::BadRequest;
        return result;
    }

    std::filesystem::path candidate = root;
    // The first bad component decides: "/a//.." is not found, because the empty part comes before
    // the "..".
    for (const std::string& part : splitComponents(decodedPath)) {
        if (!isSafeComponent(part)) {
            result.outcome = Outcome::BadRequest;
            return result;
        }
        // "a//b" or a trailing "/" (a folder) names no file.
        if (part.empty())
            return result;
        candidate /= part;
    }

    std::error_code error;
    // canonical follows links and fails for a missing file, so the checks must use its result;
    // candidate always looks as if it were below root.
    const std::filesystem::path real = std::filesystem::canonical(candidate, error);
    if (error || !IsInside(root, real) || !std::filesystem::is_regular_file(real, error)) {
        result.outcome = Outcome::NotFound;
        return result;
    }
    result.outcome = Outcome::File;
    result.file = real;
    return result;
}

} // namespace ServePath
