/*
 * Hands the whole program to the application's run function.
 */
#include "app/run.hpp"

int main() {
  dovrel::app::run();
}
