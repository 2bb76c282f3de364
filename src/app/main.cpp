#include "run.h"

int main(int argc, char** argv) {
    return camavg_main(argc, argv);
}
