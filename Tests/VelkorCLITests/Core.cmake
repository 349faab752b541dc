# Tests that run the real program need it, and its `vk` link, built first.
add_dependencies(VelkorCLITests velkor velkor-vk-link)
target_link_libraries(VelkorCLITests PRIVATE util)
# A fake runner over a real loaded model, downloading from the local test hub.
target_link_libraries(VelkorCLITests PRIVATE ModelCatalog LocalHub)
