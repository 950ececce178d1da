// A later launch, as the program makes it: hands its arguments to the first instance whose
// socket lies in FOLDER and ends.
//   single_instance_launch FOLDER IDENTIFIER [ARG...]
// Ends with 0 when the first instance took the arguments, 2 when this process found no first
// instance and became it, 3 on an error (written to standard error).
#include <cstdio>

#include "platform/single_instance.hpp"

int main(int argc, char** argv) {
    using namespace quillaret::platform;
    if (argc < 3) {
        std::fputs("usage: single_instance_launch FOLDER IDENTIFIER [ARG...]\n", stderr);
        return 3;
    }
    SingleInstanceMessage message{{argv + 3, argv + argc}, "/launch/cwd"};
    auto claim = claim_single_instance_in(argv[1], argv[2], message, nullptr);
    if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().message.c_str());
        return 3;
    }
    return claim->handed_over ? 0 : 2;
}
