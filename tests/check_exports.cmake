# Fails unless the library's defined dynamic symbols are exactly the expected exports.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(unexpected "")
set(found "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "@.*" "" name "${name}")
  if(name MATCHES "^QX_[A-Za-z]+$" OR name MATCHES "^Sys(AllocString|AllocStringLen|StringLen|FreeString)$")
    list(APPEND found ${name})
  elseif(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    list(APPEND unexpected ${name})
  endif()
endforeach()
if(unexpected)
  message(FATAL_ERROR "unexpected exported symbols: ${unexpected}")
endif()
foreach(required QX_init QX_quit QX_getDLLVersion QX_getNumberDeviceConnected QX_getDeviceInfo
                 QX_toString QX_sendCmd QX_sendCmdWithDefineEndTrame QX_changeParamCommunication
                 QX_disconnect SysAllocString SysAllocStringLen SysStringLen SysFreeString
                 QX_runAScan QX_runAScanForTime QX_runAScanForAddressForReconnection
                 QX_runAScanForAddress QX_stopScan QX_clearFoundInstrList QX_getNumberInstrFound
                 QX_getFoundBTInstr QX_getFoundBTInstrAdv QX_connectInstr
                 QX_getNumberInstrConnectedByDongle QX_getBTInstrFromDongle
                 QX_getBTInstrAdvFromDongle QX_disconnectInstr QX_resetDongle
                 QX_getPairedDeviceFromDongle QX_eraseBondOnMasterOnly
                 QX_changeDeviceAdvertisementName QX_reconnectIfResetPressed
                 ${EXTRA_REQUIRED})
  list(FIND found ${required} index)
  if(index EQUAL -1)
    message(FATAL_ERROR "missing export: ${required}")
  endif()
endforeach()
list(LENGTH found count)
message(STATUS "${count} exports")
