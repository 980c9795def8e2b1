// Anchor of the shared test fixtures library.
namespace test_support_anchor {
int linked = 1;
}
