#pragma once

#include <filesystem>

namespace httplib {
class Server;
}

// Answers every request of the server from the files below folder (or
// below the tree its `current` link names, see ServePath::ServedRoot): GET
// and HEAD of a file deliver it (ranges included), every other method gets
// 405, and nothing else is ever listed or written. folder must be canonical.
void InstallFileResponder(httplib::Server& server, const std::filesystem::path& folder);
