# The library's layers, bottom up, and the layers each one uses directly.
# This list is the one place the graph is written: src/CMakeLists.txt links
# each layer's static library to the ones it uses, and the tests read it too
# (tests/c/): layer_includes allows a file of a layer the headers of the
# layers it reaches through these edges, and fails on an edge that no include
# of the layer uses or that points up the list; layer_symbols checks the
# objects of every layer below api.
#
#   platform   wire
#      |        |
#   support     |
#      \       /
#        state
#          |
#       channel
#          |
#      messaging
#       /     \
#   runtime   files
#      |        |
#     app       |
#      |        |
#   clients     |
#       \      /
#         api
set(ZELM_LAYERS platform wire support state channel messaging runtime files app clients api)
set(ZELM_USES_platform "")
set(ZELM_USES_wire "")
set(ZELM_USES_support platform)
set(ZELM_USES_state support wire)
set(ZELM_USES_channel state)
set(ZELM_USES_messaging channel)
set(ZELM_USES_runtime messaging)
set(ZELM_USES_files messaging)
set(ZELM_USES_app runtime)
set(ZELM_USES_clients app)
set(ZELM_USES_api clients files)
