# Tests known to run for minutes: ctest starts the costliest first. Costs
# are rough seconds on a loaded machine in the longer of the two passes
# (the sanitizer pass for the tests that start processes, the plain pass
# for some of the engine's property tests, which run fewer seeds under the
# sanitizers). Read by ctest after the discovered tests are defined; a name
# no test has any more is passed over.
set(vd_test_costs
  PtyRuntime.AThousandRunsLeaveNoDescriptorThreadOrZombie 150
  PrintSlice.MatchesPrintingOneCodePointAtATime 150
  ResizeFailure.EveryAllocationOfOneResizeCanFail 120
  ResizeSequences.RandomResizesKeepEveryPageSound 100
  SgrApply.ShortColourFormsFoldAsTheParserDoes 90
  PtyModelCycles.SpawnExitCyclesLeaveNoModelThread 80
  PinTracking.RandomOperationsNeverLeavePinsOnFreedNodes 70
  PipeProcessLists.ATreeOverTheLimitIsDeclined 60
  List.TooManyProcessesFailWithTheCount 60
  ReflowAtTheLimits.EndsAsTheLimitsAppliedAfterTheResize 60
  KittyLoad.ZlibPast400MiBFails 50
  PrintAscii.MatchesPrintingByteByByte 50
  PtyRuntime.TheLastBytesBeforeAnExitAreNeverLost 50
  ClientFrameDecode.ThreadsDecodeIndependently 45
)
while(vd_test_costs)
  list(POP_FRONT vd_test_costs vd_name vd_cost)
  set_tests_properties("${vd_name}" PROPERTIES COST ${vd_cost})
endwhile()

# Tests that fill the process table with thousands of processes, and tests
# that run hundreds of agents and look at each one's end: every such look
# reads the whole table. Beside the tables the fillers fill, on a crowded
# machine, a cycle took four times as long and the cycles ran out of their
# time. Each filler holds one lock with each cycler, so that no filler runs
# beside a cycler, while the fillers may run beside each other, as may the
# cyclers.
set(vd_table_fillers
  List.TooManyProcessesFailWithTheCount
  PipeProcessLists.ATreeOverTheLimitIsDeclined
)
set(vd_table_cyclers
  PtyRuntime.AThousandRunsLeaveNoDescriptorThreadOrZombie
  PtyModelCycles.SpawnExitCyclesLeaveNoModelThread
  PtyRuntime.TheLastBytesBeforeAnExitAreNeverLost
)
foreach(vd_filler IN LISTS vd_table_fillers)
  foreach(vd_cycler IN LISTS vd_table_cyclers)
    list(APPEND "vd_locks_${vd_filler}" "process-table:${vd_filler}:${vd_cycler}")
    list(APPEND "vd_locks_${vd_cycler}" "process-table:${vd_filler}:${vd_cycler}")
  endforeach()
endforeach()
foreach(vd_name IN LISTS vd_table_fillers vd_table_cyclers)
  set_tests_properties("${vd_name}" PROPERTIES RESOURCE_LOCK "${vd_locks_${vd_name}}")
endforeach()
