// kel_serve: a small read-only static file server for the launcher's
// library tree, for demos and local networks. Real deployments use a
// regular web server.
#include "boundedserver.h"
#include "fileresponder.h"
#include "requestlog.h"
#include "servearguments.h"

#include <httplib.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

namespace {

// Ctrl-C and SIGTERM stop the server cleanly: the signals are blocked in
// every thread and taken by one waiting thread, which may call stop().
void stopOnSignals(httplib::Server& server)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, &server]() {
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    }).detach();
}

// Every open connection holds a descriptor; the usual soft limit of 1024
// would refuse connections long before the server runs out of threads.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string urlHost(const std::string& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

} // namespace

int main(int argc, char** argv)
{
    ServeArguments arguments;
    const std::string problem = ParseServeArguments(argc, argv, arguments);
    if (arguments.help && problem.empty()) {
        std::cout << ServeUsage();
        return 0;
    }
    if (!problem.empty()) {
        std::cerr << "kel_serve: " << problem << "\n" << ServeUsage();
        return 1;
    }

    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(arguments.folder, error);
    if (error || !std::filesystem::is_directory(root)) {
        std::cerr << "kel_serve: " << arguments.folder << ": not a folder\n";
        return 1;
    }

    raiseDescriptorLimit();
    BoundedServer server;
    InstallFileResponder(server, root);
    server.set_logger(LogRequest);
    stopOnSignals(server);

    int port = arguments.port;
    if (port == 0) {
        port = server.bind_to_any_port(arguments.bindAddress);
    } else if (!server.bind_to_port(arguments.bindAddress, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "kel_serve: cannot listen on " << arguments.bindAddress << " port "
                  << arguments.port << "\n";
        return 1;
    }

    server.widenBacklog();
    std::cout << "kel_serve: serving " << root.string() << " at http://"
              << urlHost(arguments.bindAddress) << ":" << port << "/" << std::endl;
    return server.listen_after_bind() ? 0 : 1;
}
