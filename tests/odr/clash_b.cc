// The other definition of veq::Table (see clash_a.cc).
namespace veq {
struct Table {
  long records[4] = {};
};
}  // namespace veq

void* MakeTableB() { return new veq::Table; }
