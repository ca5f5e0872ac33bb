// One of two translation units that define different classes of one name:
// the one-definition check must refuse to link them.
namespace veq {
struct Table {
  int size = 0;
};
}  // namespace veq

void* MakeTableA() { return new veq::Table; }
