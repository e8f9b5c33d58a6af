# A suite that needs a real phone on the LAN: the LAN app stand-in, the
# phone helper, and the suite moved into a network namespace of its own
# (the LAN ports are fixed).
function(vexo_use_lan_phone target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/svc_lan_server/netns.cpp
                 ${CMAKE_SOURCE_DIR}/tests/svc_lan_server/lan_phone.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/svc_lan_server)
  target_link_libraries(${target} PRIVATE lan_client_lib)
endfunction()
