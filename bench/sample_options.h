// The command line of the benchmarks that count cycles themselves
// (speed_cycles, memory_floor): --samples N, --help and --version.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace quna_bench {

// Reads the arguments, setting *samples (its value on entry is the default).
// Returns -1 when the program goes on, or the exit code when it is done:
// 0 after --help or --version, 2 after an argument it refuses.
inline int ReadSampleOptions(int argc, char **argv, const char *name, const char *about, long max_samples,
                             int *samples) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      char *end = nullptr;
      const long n = strtol(argv[++i], &end, 10);
      if (n < 1 || n > max_samples || *end != '\0') {
        fprintf(stderr, "%s: --samples needs a count from 1 to %ld, not \"%s\"\n", name, max_samples, argv[i]);
        return 2;
      }
      *samples = int(n);
    } else if (strcmp(argv[i], "--help") == 0) {
      printf("usage: %s [--samples N]\n%s (default %d).\n", name, about, *samples);
      return 0;
    } else if (strcmp(argv[i], "--version") == 0) {
      printf("%s 1\n", name);
      return 0;
    } else {
      fprintf(stderr, "%s: unknown argument \"%s\" (try --help)\n", name, argv[i]);
      return 2;
    }
  }
  return -1;
}

}  // namespace quna_bench
