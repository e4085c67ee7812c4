#include <cstdio>
#include <cstdlib>

#include "app/run_application.h"

int main(int argc, char** argv) {
    int status = orvel::run_application(argc, argv);
    // Detached workers (clean-up, continuity, coordinator) may still be running;
    // the process ends here without destroying the process-wide objects under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
