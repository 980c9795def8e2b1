# Tests known to run for minutes: ctest starts the costliest first. Costs
# are rough seconds in the sanitizer pass; a test that no longer exists is
# skipped.
set(vd_test_costs
)
while(vd_test_costs)
  list(POP_FRONT vd_test_costs vd_name vd_cost)
  if(TEST "${vd_name}")
    set_tests_properties("${vd_name}" PROPERTIES COST ${vd_cost})
  endif()
endwhile()
