/*
 * Supplies a row count for a table, fixed at zero.
 */
namespace table {
int rows() { return 0; }
}
