// The offline demo's vendor server.
//   kestrio-demo-server --pack <sources> <out>               build the demo archives
//   kestrio-demo-server <demo dir> <archive dir> [url file]   serve until SIGINT or SIGTERM
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "demo_server.h"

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
        // The stop signals are taken by this thread alone, with sigwait, never by a handler.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

        kestrio::demo::DemoServer server(argv[1], argv[2]);
        const std::string url = server.start();
        if (argc > 3)
            std::ofstream(argv[3]) << url << "\n";
        std::printf("demo vendor server on %s\n", url.c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "demo server: " << e.what() << "\n";
        return 1;
    }
}
