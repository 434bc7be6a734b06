// qv_resources holds only Qt resources; a static library needs one translation unit of its own.
namespace quorvanta::resources {
int anchor()
{
    return 0;
}
} // namespace quorvanta::resources
