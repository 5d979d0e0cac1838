// codec/wide_paths.h - whether this processor runs the codecs' widest
// paths: 64 bytes a step with AVX-512 (byte compares, byte permutes and
// compress/expand).  Elsewhere, and under tools whose processor lacks them
// (valgrind), the 16-byte block paths run; both write the same bytes.
#pragma once

namespace trailmarker {

// The target the wide functions are compiled for.
#define TRAILMARKER_WIDE_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

inline bool has_wide_paths() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

}  // namespace trailmarker
