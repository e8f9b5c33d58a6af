# Fixtures that suites of several folders share, compiled once per build:
# each is an object library that every suite using it links, the folder
# that owns the source included.
#
# Object files, not an archive: several register a GoogleTest environment
# or move the process into a network namespace from a static initializer,
# which an archive member that nothing else references would silently drop.
# A suite's link takes the fixtures' objects before its own, so their
# static initializers run first. The fixtures are left out of "all": a build
# that takes a few suites only (VEXO_TEST_SUITES) compiles the fixtures
# those suites use.

# vexo_test_fixture(<name> SOURCE <file> [LIBS <targets>] [INCLUDES <dirs>]
#                   [NEEDS <fixtures>])
# NEEDS names fixtures whose headers this one includes; a suite that links
# this fixture links those too.
function(vexo_test_fixture name)
  cmake_parse_arguments(fx "" "SOURCE" "LIBS;INCLUDES;NEEDS" ${ARGN})
  set(target test_fixture_${name})
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${fx_SOURCE})
  get_filename_component(dir ${fx_SOURCE} DIRECTORY)
  target_include_directories(${target} PUBLIC ${dir} ${fx_INCLUDES})
  target_link_libraries(${target} PUBLIC vexo_test_support ${fx_LIBS})
  target_precompile_headers(${target} REUSE_FROM vexo_test_support)
  # For the headers only: an object library's objects reach just the
  # targets that link it directly, so vexo_link_test_fixtures links these.
  foreach(need ${fx_NEEDS})
    target_link_libraries(${target} PUBLIC test_fixture_${need})
  endforeach()
  set_target_properties(${target} PROPERTIES VEXO_FIXTURE_NEEDS "${fx_NEEDS}")
  set_property(GLOBAL APPEND PROPERTY VEXO_TEST_FIXTURE_SOURCES ${fx_SOURCE})
  set_property(GLOBAL APPEND PROPERTY VEXO_TEST_FIXTURE_NAMES ${name})
endfunction()

# vexo_link_test_fixtures(<target> <fixture>...): each fixture and those it
# needs, once.
function(vexo_link_test_fixtures target)
  foreach(name ${ARGN})
    if(NOT TARGET test_fixture_${name})
      message(FATAL_ERROR "${target}: no test fixture named ${name}")
    endif()
    get_target_property(linked ${target} VEXO_LINKED_FIXTURES)
    if(linked AND name IN_LIST linked)
      continue()
    endif()
    get_target_property(needs test_fixture_${name} VEXO_FIXTURE_NEEDS)
    if(needs)
      vexo_link_test_fixtures(${target} ${needs})
    endif()
    target_link_libraries(${target} PRIVATE test_fixture_${name})
    set_property(TARGET ${target} APPEND PROPERTY VEXO_LINKED_FIXTURES ${name})
  endforeach()
endfunction()

# Splits a suite's sources into its own and the shared fixtures among them
# (by name).
function(vexo_split_fixture_sources out_srcs out_fixtures)
  get_property(fx_sources GLOBAL PROPERTY VEXO_TEST_FIXTURE_SOURCES)
  get_property(fx_names GLOBAL PROPERTY VEXO_TEST_FIXTURE_NAMES)
  set(srcs "")
  set(fixtures "")
  foreach(src ${ARGN})
    list(FIND fx_sources ${src} i)
    if(i EQUAL -1)
      list(APPEND srcs ${src})
    else()
      list(GET fx_names ${i} name)
      list(APPEND fixtures ${name})
    endif()
  endforeach()
  set(${out_srcs} "${srcs}" PARENT_SCOPE)
  set(${out_fixtures} "${fixtures}" PARENT_SCOPE)
endfunction()

get_filename_component(fx ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# The DP engine's bench: a recording message layer, a gateway and a
# sub-device bound from a schema.
vexo_test_fixture(dp_fixture SOURCE ${fx}/svc_dp/dp_fixture.cpp)
# The gateway suite's refusing store.
vexo_test_fixture(store_seam SOURCE ${fx}/svc_smart_gw/store_seam.cpp)
# The storage tests' in-memory file system.
vexo_test_fixture(fake_fs SOURCE ${fx}/base_db/fake_fs.cpp)
# The CoAP suites' private namespace and peers.
vexo_test_fixture(coap_env SOURCE ${fx}/mid_coap/coap_env.cpp)
# The LAN server suite's network namespace of the process's own, and a real
# phone on that LAN (the LAN app stand-in).
vexo_test_fixture(lan_server_netns SOURCE ${fx}/svc_lan_server/netns.cpp)
vexo_test_fixture(lan_phone SOURCE ${fx}/svc_lan_server/lan_phone.cpp LIBS lan_client_lib NEEDS lan_server_netns)
# The LAN RPC suite's private namespaces with the stand-in peers, and the
# cluster bench over them.
vexo_test_fixture(lan_netns SOURCE ${fx}/svc_rpc_lan/lan_netns.cpp LIBS lan_peer_lib)
vexo_test_fixture(cluster_env SOURCE ${fx}/svc_lan_dev_base/cluster_env.cpp LIBS lan_peer_lib NEEDS lan_netns)

# The fixtures on the cloud stand-in, which a cross build may lack; the
# folders that use them are then left out (tests/CMakeLists.txt).
set(VEXO_TEST_CLOUD_FIXTURES api_env mqc_env subdev_env upgrade_env)
if(TARGET cloud_sim_lib)
  # The cloud API suites' fixture: the stand-in's HTTPS side.
  vexo_test_fixture(api_env SOURCE ${fx}/svc_http_api/api_env.cpp LIBS cloud_sim_lib)
  # The message layer's cloud fixture: the test tick, mosquitto and the
  # stand-in's cloud-side client.
  vexo_test_fixture(mqc_env SOURCE ${fx}/svc_mqtt/mqc_env.cpp LIBS cloud_sim_lib)
  # The sub-device and upgrade suites' fixtures on the cloud API one.
  vexo_test_fixture(subdev_env SOURCE ${fx}/svc_api_gw/subdev_env.cpp NEEDS api_env)
  vexo_test_fixture(upgrade_env SOURCE ${fx}/svc_upgrade/upgrade_env.cpp NEEDS api_env
                    INCLUDES ${CMAKE_SOURCE_DIR}/tools/cloud_sim/src)
endif()
unset(fx)
