// SPDX-License-Identifier: MIT
#include "AppStartup.h"

// Hands the command line to AppStartup::run, whose result becomes the process's exit status.
int main(int argc, char *argv[])
{
    return AppStartup::run(argc, argv);
}
