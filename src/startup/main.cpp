#include "startup/startup.h"

int main(int argc, char** argv) { return quorvane::runMain(argc, argv); }
