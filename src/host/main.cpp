#include "host/host.h"

int main(int argc, char** argv) { return duostack::HostMain(argc, argv); }
