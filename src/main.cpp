// The program's entry. Start-up order and the single-instance rule live in the app module.
#include "util/log.hpp"

int main() {
  velk::util::log("", "VELK");
  return 0;
}
