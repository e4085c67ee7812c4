#pragma once
// Which of the processor's vector instructions the byte loops of hot readers
// (base64url, plain-text scans) may use: the widest the processor has, chosen
// at run time, and one way for each narrower processor beside it.
namespace orvel {

// Widest first; each way also uses the narrower ones for what is left.
enum class VectorPath { avx512vbmi, avx512bw, avx2, ssse3, scalar };

// Whether this processor (and its operating system) runs `path`.
bool processor_has(VectorPath path);
// The widest path this processor runs.
VectorPath widest_vector_path();
// The path the loops take now: the widest, unless a test chose another.
VectorPath vector_path();
// For tests only: take `path` from now on, so each way is checked on any
// machine that has it; false (and nothing changed) where the processor lacks it.
bool use_vector_path_for_testing(VectorPath path);

}  // namespace orvel
