// keyvio-sim: a simulated Keyvio card (over the vpcd virtual reader) and a simulated Corvane
// server, used by the tests and by the demo.
#include <cstdio>
#include <cstring>
#include <string>

int SimCardMain(int argc, char** argv);    // card/
int SimServerMain(int argc, char** argv);  // server/
void SimCardUsage();
void SimServerUsage();

static void Usage() {
    std::printf(
        "usage: keyvio-sim <command> [options]\n\n"
        "commands:\n"
        "  card     a simulated Keyvio card in a vpcd virtual reader (keyvio-sim card --help)\n"
        "  server   a simulated Corvane server, outside authentication servers and update site\n"
        "           (keyvio-sim server --help)\n");
}

int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        Usage();
        return argc < 2 ? 2 : 0;
    }
    std::string cmd = argv[1];
    if (cmd == "card") return SimCardMain(argc - 1, argv + 1);
    if (cmd == "server") return SimServerMain(argc - 1, argv + 1);
    std::fprintf(stderr, "keyvio-sim: unknown command '%s'\n", cmd.c_str());
    Usage();
    return 2;
}
