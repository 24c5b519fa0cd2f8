// Loads the C++ runtime, as every C++ program does, and does nothing else.
#include <iostream>

int main() { std::cout.flush(); }
