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
