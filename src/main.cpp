// The program's entry. Start-up order and the single-instance rule live in the app module.
#include "app/entry.hpp"
#include "app/run.hpp"

int main(int argc, char** argv) { return velk::app::run_entry(argc, argv, velk::app::run_app); }
