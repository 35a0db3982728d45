// The offline demo's vendor server.
//   kestrio-demo-server --pack <sources> <out>          build the demo archives
//   kestrio-demo-server <demo dir> <archive dir> [url file]   serve until stopped
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "demo_server.h"

namespace {
kestrio::demo::DemoServer *g_server = nullptr;
void on_signal(int)
{
    if (g_server)
        g_server->stop();
}
} // namespace

int main(int argc, char **argv)
{
    try {
        if (argc == 4 && std::string(argv[1]) == "--pack") {
            kestrio::demo::pack_archives(argv[2], argv[3]);
            return 0;
        }
        if (argc < 3) {
            std::cerr << "usage: kestrio-demo-server <demo dir> <archive dir> [url file]\n"
                         "       kestrio-demo-server --pack <sources> <out>\n";
            return 2;
        }
        kestrio::demo::DemoServer server(argv[1], argv[2]);
        const std::string url = server.start();
        if (argc > 3)
            std::ofstream(argv[3]) << url << "\n";
        std::printf("demo vendor server on %s\n", url.c_str());
        std::fflush(stdout);
        g_server = &server;
        std::signal(SIGTERM, on_signal);
        std::signal(SIGINT, on_signal);
        server.wait();
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "demo server: " << e.what() << "\n";
        return 1;
    }
}
