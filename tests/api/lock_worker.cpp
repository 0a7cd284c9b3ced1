// Opens and closes one token with the user PIN in a loop, as another
// program on the machine would. Usage: api_lock_worker UID PIN ROUNDS.
// Exits 0 when every round succeeded, 1 otherwise (the failing status is
// printed).
#include <cstdio>
#include <cstdlib>

#include "quibex_api.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s UID PIN ROUNDS\n", argv[0]);
        return 2;
    }
    const char *uid = argv[1];
    const char *pin = argv[2];
    long rounds = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; i < rounds; ++i) {
        uint32_t count = 0;
        uint32_t st = QuibexFindDevice(&count);
        void *h = nullptr;
        if (st == 0)
            st = QuibexOpen(uid, pin, 1, &h);
        unsigned char buf[16];
        if (st == 0)
            st = QuibexGenRandom(h, sizeof buf, buf);
        if (h != nullptr)
            QuibexClose(h);
        if (st != 0) {
            std::fprintf(stderr, "round %ld: status 0x%08X\n", i, st);
            return 1;
        }
    }
    return 0;
}
