# Fails when the names that the shared library exports differ from the
# public interface written out below, once and by hand, apart from the header
# and the linker's version script: a name lost, a name more (a C++ symbol, or
# an internal function that matches the version script's patterns), or a
# function exported as data or the reverse.
cmake_minimum_required(VERSION 3.20)

set(functions
  # Start and end
  zelm_init zelm_deinit zelm_chan_type zelm_if_asciionly zelm_get_error_no
  zelm_get_error_message zelm_util_category_to_int zelm_util_int_to_category
  # Starting peers
  zelm_invoke zelm_invoke_ex zelm_invoke_nonvelmor_program zelm_wait_until_invoked
  # Sending and receiving
  zelm_send_msg zelm_send_msg_as zelm_recv_msg zelm_recv_msg_n zelm_read_data zelm_read_data_n
  zelm_recv_data
  # Waiting
  zelm_wait zelm_wait_n
  # Ending and interrupting
  zelm_kill
  # Status
  zelm_query_status zelm_util_status_string_to_code zelm_set_status
  # Callbacks and the main loop
  zelm_set_callback zelm_set_local_callback VLnvtAccept VLnvtMainLoop VLMainLoop VLMainLoopEx
  # Files
  zelm_fopen zelm_file_fopen zelm_fclose zelm_file_fclose zelm_feof zelm_fread zelm_fwrite
  zelm_fseek zelm_ftell zelm_rewind zelm_unlink zelm_file_unlink zelm_stat zelm_fputs
  zelm_fprintf zelm_fscanf zelm_fgets zelm_readline zelm_readlineP zelm_writeline zelm_chdir
  zelm_fileR_fopen zelm_fileR_fclose zelm_fileR_fread zelm_fileR_fwrite zelm_fileR_feof
  zelm_fileR_fseek zelm_fileR_ftell zelm_fileR_rewind zelm_fileR_readline zelm_fileR_readlineP
  zelm_fileR_writeline zelm_fileR_fscanf zelm_fileR_unlink zelm_fileR_stat
  zelm_fileR_find_remote_file_entry_by_fp zelm_fileR_find_remote_file_entry_by_handle
  zelm_dro_fopen zelm_dro_fclose zelm_dro_fread zelm_dro_fwrite zelm_dro_feof zelm_dro_fseek
  zelm_dro_ftell zelm_dro_frewind zelm_dro_funlink zelm_dro_fstat
  # Process queries and attaching
  zelm_query_process_by_name zelm_query_process_by_addr zelm_query_pg_process
  zelm_prep_query_result zelm_get_query_result zelm_get_query_result_n
  zelm_attach_process_to_dro zelm_detach_process_from_dro zelm_connect_process
  # Graphics server client
  zelm_graphics_invoke zelm_graphics_kill zelm_graphics_get_handle zelm_graphics_chdir
  zelm_graphics_save zelm_graphics_load zelm_graphics_open zelm_graphics_open_n
  zelm_graphics_open_test_only zelm_graphics_close zelm_graphics_clear zelm_graphics_minimize
  zelm_graphics_restore zelm_graphics_identify zelm_graphics_mode zelm_graphics_mgbegin
  zelm_graphics_caption zelm_graphics_swpvar zelm_graphics_swptol zelm_graphics_auxvar
  zelm_graphics_uname zelm_graphics_mname zelm_graphics_fname
  zelm_graphics_grid_topology_length zelm_graphics_mgend zelm_graphics_get_error_message
  zelm_graphics_begin_data zelm_graphics_data zelm_graphics_end_data zelm_graphics_nan
  # Status server client
  zelm_status_open_session zelm_status_display_de zelm_status_clear_de
  zelm_status_show_session zelm_status_close_session zelm_status_map zelm_status_unmap
  zelm_status_map_to_front zelm_status_sync zelm_status_get_zelmhandle
  # Network analyzer server client
  zelm_nwa_invoke zelm_nwa_kill zelm_nwa_query_status zelm_nwa_chdir zelm_nwa_s1p zelm_nwa_s2p
  zelm_nwa_get_version zelm_nwa_get_error_message
  # Display and dataset server clients
  zelm_dds_invoke zelm_dds_new_win zelm_dds_close zelm_dds_open zelm_dataset_is_merged
  zelm_dataset_invoke
  # Help server client and launchers
  zelm_help_invoke zelm_help_get_handle zelm_help_kill zelm_help_get_version
  zelm_help_open_url zelm_help_weblinked_error zelm_help_open zelm_help_open_n
  zelm_help_manual zelm_help_get_error_message zelm_help_get_error_solved_message
  zelm_dftool_invoke zelm_instrument_invoke zelm_instrument_invoke_old
  # Timers
  zelm_start_time zelm_elapsed_time zelm_total_time zelm_start_cpu_time zelm_elapsed_cpu_time
  zelm_total_cpu_time
  # Start-up and utilities
  zelm_num_chan zelm_get_chan_mode zelm_init_zelm_line zelm_util_compress_args
  zelm_util_strcpy zelm_util_strlen zelm_util_sleep zelm_sleep zelm_util_sigaction
  # Handle table
  zelmP_get_new_zelmHandle zelmP_find_entry_exact zelmP_is_connected zelmP_deinit_entry
  zelm_deinit_entry zelmP_disconnect_process zelmP_close_chan zelm_query_zelm_handle
  zelm_query_zelm_handle_byname zelm_query_handle_address zelm_set_fMyChild
  zelm_get_identification zelm_put_msg_in_queue zelm_flush_queue
  zelm_set_immediate_intr_kill_mode
  # Errors
  zelm_no_memory_msg
  # Messaging and runtime
  zelm_send_init zelm_send_packet zelm_send_packet_dro zelm_send_packet_signal
  zelm_send_send_msg zelm_recv_init zelm_recv_read_and_parse_message
  zelm_recv_read_and_parse_message_dro zelm_recv_parse_message zelm_recv_parse_message_dro
  zelm_recv_read_data zelm_recv_read_data_from_ZelmInStreamData zelm_recv_find_entry_exact
  zelm_parse_message zelm_queue_init zelm_queue_put_msg zelm_queue_get_msg
  zelm_queue_get_outband_msg zelm_queue_has_msg zelm_queue_get_signal_msg
  zelm_queue_set_waitcat zelm_queue_free_waitcat zelm_queue_set_outband zelm_queue_get_outband
  zelm_queue_reset_outband zelm_queue_outband_on zelm_queue_is_outband_chan
  zelm_queue_is_signal_msg zelm_queue_free_processed_msg zelm_queue_flush_queue
  zelm_queue_deinit zelm_debug_init zelm_debug_true init_stdio deinit_stdio
  zelm_get_stdout_handle zelm_set_stdout_handle zelmDebugMode dro_debugMode
  zelm_rad_sock_thread startStdinThread2 zelm_rad_thread zelm_stdinMsgCount
  zelm_add_sock_input zelm_remove_input zelm_init_multiple_intr_handler
  zelm_deinit_multiple_intr_handler zelm_queueMsgCount zelm_post_stdin_msg
  zelm_remove_stdin_msg zelm_rad_stdin_handler read_file_win read_file_win_dro write_file_win
  write_file_win_dro read_file_none_win zelmP_set_callback zelmP_call_callback
  zelmP_invoke_entry zelmP_invoke_entry_ex zelmP_reinvoke_process zelm_enable_server
  zelm_disable_server zelmP_enable_server_protocal zelmP_disable_server_protocal zelmP_notify
  zelm_send_status_to_daemon zelm_send_dro_cmd zelm_set_chan_mode zelm_broadcast
  zelm_send_trace_msg zelm_serial_protocol zelm_get_serial_protocol_state
  zelm_connect_to_daemon zelmP_connect_to_daemon zelm_is_child_of_daemon zelm_get_parent_info
  zelm_query_own_address zelm_query_server_address zelm_connect_server zelm_sock_create
  zelm_sock_set_buf zelm_sock_get_buf zelm_sock_close zelm_sock_connect zelm_sock_pmdro_port
  zelm_debug_send_message zelm_debug_get_message_str zelm_debug_parse_message
  zelm_debug_read_data zelm_debug_save_data zelm_debug_invoke_entry zelm_debug_query_status
)
set(globals
  # The peer table, the error number, the channel type
  ZelmErrorNo ZelmMessage ZelmStatusFlagString ZelmChanType
  # Graphics server client
  ZelmGraphicsErrorNo
  # Network analyzer server client
  ZelmNwaErrorNo
  # Help server client and launchers
  ZelmHelpErrorNo ZelmHelpErrorMessage VlhelpMessageHandle
  # Options
  ZelmArgs ZelmChanMode ZelmSleepSecond ZelmIntrSignal MultipleIntr ZelmRecvedDroStatusIdle
  ZelmSigusr1Caught ZelmSigusr1Count ZelmWinAddInput IfDetachProtocol
  # Messaging and runtime
  send_msgCount recv_msgCount stdin_msgCount stdin_fildes stdout_fildes stderr_fildes
)

set(listed ${functions} ${globals})
list(REMOVE_DUPLICATES listed)
list(LENGTH listed unique)
list(LENGTH functions function_count)
list(LENGTH globals global_count)
math(EXPR total "${function_count} + ${global_count}")
if(NOT unique EQUAL total)
  message(FATAL_ERROR "a name is listed twice")
endif()

execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
set(faults "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-fA-F]* +([A-Za-z]) ([^ ]+)$")
    message(FATAL_ERROR "cannot read the nm line: ${line}")
  endif()
  set(kind "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  list(APPEND exported "${name}")
  if(name IN_LIST functions)
    if(NOT kind MATCHES "^[TWi]$")
      list(APPEND faults "function exported as data (${kind}): ${name}")
    endif()
  elseif(name IN_LIST globals)
    if(NOT kind MATCHES "^[BDRGSV]$")
      list(APPEND faults "global exported as code (${kind}): ${name}")
    endif()
  else()
    list(APPEND faults "unexpected exported symbol: ${name}")
  endif()
endforeach()
foreach(name IN LISTS functions globals)
  if(NOT name IN_LIST exported)
    list(APPEND faults "not exported: ${name}")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
