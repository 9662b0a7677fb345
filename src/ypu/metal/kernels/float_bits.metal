// Floats by their bits. The program is built with fast math, under which the
// compiler may take every value to be a number: it folds x == x to true and
// isnan(x) to false, so a NaN test must read the bits; and a float operation
// (arithmetic, a comparison, a select, a maths function) given or giving an
// infinity or a NaN has no defined result. So a kernel that must store an
// infinity or a NaN keeps it as an integer, chooses it among integers, and
// turns it into a float only as it stores it (`as_type<float>` at the
// store). Every kernel file comes after this one.

// Whether x is a NaN: all exponent bits set and a mantissa that is not 0.
static inline bool qz_metal_is_nan(float x) {
  return (as_type<uint>(x) & 0x7FFFFFFFu) > 0x7F800000u;
}

// Minus infinity, what the window mask stores, and the test for it.
static inline uint qz_metal_minus_infinity_bits() { return 0xFF800000u; }
static inline bool qz_metal_is_minus_infinity(float x) { return as_type<uint>(x) == 0xFF800000u; }
static inline uint qz_metal_infinity_bits() { return 0x7F800000u; }

// The NaN that the host's x86-64 arithmetic makes of an invalid operation
// (infinity minus infinity, 0 times infinity, the logarithm of a negative
// number), and the NaN it passes on from a NaN operand: the operand's own,
// made quiet.
static inline uint qz_metal_default_nan_bits() { return 0xFFC00000u; }
static inline uint qz_metal_quiet_nan_bits(float nan) { return as_type<uint>(nan) | 0x00400000u; }
