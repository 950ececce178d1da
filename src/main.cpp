/*
 * Starts the application; run never returns.
 */
#include "lib.hpp"

int main() { quillaret_desktop_lib::run(); }
