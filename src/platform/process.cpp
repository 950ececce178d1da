/*
 * Fatal start-up reports: each prints its fixed prefix and the error text to standard error,
 * flushes it before exiting, and ends the process with status 101.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/platform.hpp"

namespace quillaret::platform {

void exit_with_build_error(const Error& error) {
    std::fprintf(stderr, "error while building quillaret desktop application: %s\n",
                 error.message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

void exit_with_setup_error(const Error& error) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 error.message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

}  // namespace quillaret::platform
