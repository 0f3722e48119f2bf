// qzcli: the client core driven from a terminal.
#include <csignal>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return qzcli::run(args);
}
