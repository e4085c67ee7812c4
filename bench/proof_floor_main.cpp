// Prints the seconds the least work of the start's proof takes on a workspace
// database (bench/proof_floor.h): `orvel-proof-floor <orvel.db>`.
#include <cstdio>

#include "proof_floor.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvel-proof-floor <orvel.db>\n");
        return 2;
    }
    orvel::ProofFloor floor(argv[1]);
    std::printf("%.6f\n", floor.seconds());
    return 0;
}
