// kestrel: the Kestrel codec on the command line, in the manner of djpeg, cjpeg and jpegtran.
//
//   kestrel decode IN.jpg OUT.ppm [--scale N] [--tile L,T,R,B]
//   kestrel encode IN.ppm|.pgm|.png OUT.jpg [--quality Q] [--gray] [--strips] [--restart N]
//   kestrel info IN.jpg
//   kestrel transform IN.jpg OUT.jpg --rotate 90|180|270 | --flip h|v | --transpose | --crop WxH+X+Y |
//                     --brightness B [--contrast C] | --touch
//
// Every failure is one line on stderr and a non-zero exit status (1 for errors, 2 for a
// command line the tool cannot take); output files appear only when complete.
#include "Commands.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

using namespace kestreltool;

namespace {

// The sub-commands, in the order the overview lists them.
const Command* const cCommands[] = {&cDecodeCommand, &cEncodeCommand, &cInfoCommand, &cTransformCommand};

int Overview(std::ostream& AOut) {
    AOut << "usage: kestrel COMMAND [ARGS]\n\nThe Kestrel JPEG codec on the command line.\n\ncommands:\n";
    for (const Command* C : cCommands) AOut << "  kestrel " << C->Synopsis << '\n';
    AOut << "\n'kestrel COMMAND --help' describes a command.\n";
    return 0;
}

const Command* Find(const std::string& AName) {
    for (const Command* C : cCommands)
        if (AName == C->Name) return C;
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> Args(argv + 1, argv + argc);
    if (Args.empty()) {
        Overview(std::cerr);
        return 2;
    }
    if (Args[0] == "--help" || Args[0] == "-h" || Args[0] == "help") {
        if (Args.size() > 1 && Find(Args[1]) != nullptr) {
            std::cout << Find(Args[1])->Help;
            return 0;
        }
        return Overview(std::cout);
    }
    const Command* Cmd = Find(Args[0]);
    if (Cmd == nullptr) {
        std::cerr << "kestrel: unknown command '" << Args[0] << "' (see kestrel --help)\n";
        return 2;
    }
    Args.erase(Args.begin());
    for (const std::string& Arg : Args)
        if (Arg == "--help" || Arg == "-h") {
            std::cout << Cmd->Help;
            return 0;
        }
    try {
        return Cmd->Run(Args);
    } catch (const UsageError& E) {
        std::cerr << "kestrel " << Cmd->Name << ": " << E.what() << " (see kestrel " << Cmd->Name << " --help)\n";
        return 2;
    } catch (const std::exception& E) {
        std::cerr << "kestrel " << Cmd->Name << ": " << E.what() << '\n';
        return 1;
    }
}
