// Anchor of the engine library: keeps the archive non-empty whatever the
// layers hold.
namespace rezeded_anchor {
int linked = 1;
}
