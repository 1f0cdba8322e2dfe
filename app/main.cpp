/*
 * Starts the program through app::run with no set-up function passed.
 */
#include "lib/app.hpp"

int main() { return qarn::app::run(); }
