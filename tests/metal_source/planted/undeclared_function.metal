// expect: ^undeclared_function[.]metal:5:[0-9]+: error: use of undeclared identifier 'erf'
// erf is not in Metal's library. The message names this file and the line
// of the call (the line directive ahead of each file of the text).
kernel void planted_erf(device float* output QZ_BUFFER(0), uint i QZ_THREAD_POSITION_IN_GRID) {
  output[i] = erf(output[i]);
}
