# The plug-in's fuzz targets: the frame probe, and the whole component linked in
# (with its export, no dynamic loading) under a scripted host that keeps its
# books with the host's buffer ledger.
zelk_fuzz_target(plugin_probe zelk_component)
zelk_fuzz_target(plugin_host zelk_component)
target_sources(fuzz_plugin_host PRIVATE
  ${PROJECT_SOURCE_DIR}/component/plugin_entry.cpp
  ${PROJECT_SOURCE_DIR}/host/buffers.cpp)
