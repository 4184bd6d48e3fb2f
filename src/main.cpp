/*
 * Control passes straight to pellaquin::Main, with the arguments unchanged.
 */
#include "app/entry.h"

int main(int argc, char** argv) { pellaquin::Main(argc, argv); }
