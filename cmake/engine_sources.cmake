# The sources of the layers below the window, shared by the native build and the Windows cross
# build (cross/windows), relative to the source root. The Windows build is the command line.

# The platform units the engine reaches the system through; none includes Qt.
set(KESTRIO_PLATFORM_ENGINE_SOURCES
  platform/clock.cpp platform/clock.h
  platform/digest.cpp platform/digest.h
  platform/disk_space.cpp platform/disk_space.h
  platform/files.cpp platform/files.h
  platform/fs_tree.cpp platform/fs_tree.h
  platform/json_text.cpp platform/json_text.h
  platform/lock_file.cpp platform/lock_file.h
  platform/log.cpp platform/log.h
  platform/os.h
  platform/text.cpp platform/text.h
  platform/zip_rules.cpp platform/zip_rules.h)

# The engine: what changes installed trees (the kinds of item, staging, the writer's lock, kept
# versions, ownership records, the bundle check, unpacking, paths and version records). No Qt.
set(KESTRIO_ENGINE_SOURCES
  module/engine/app_config.cpp module/engine/app_config.h
  module/engine/app_config_settings.cpp module/engine/app_config_settings.h
  module/engine/failure.h
  module/engine/vst_manager.cpp module/engine/vst_manager.h
  module/engine/vst_manager_admin.cpp module/engine/vst_manager_admin.h
  module/engine/vst_manager_bundle.cpp module/engine/vst_manager_bundle.h
  module/engine/item_kind.cpp module/engine/item_kind.h module/engine/item_kind_steps.h
  module/engine/plugin_kind.cpp
  module/engine/data_kind.cpp
  module/engine/vst_manager_download_partials.cpp module/engine/vst_manager_download_partials.h
  module/engine/vst_manager_kept.cpp module/engine/vst_manager_kept.h
  module/engine/vst_manager_ownership.cpp module/engine/vst_manager_ownership.h
  module/engine/vst_manager_paths.cpp
  module/engine/vst_manager_staging.cpp module/engine/vst_manager_staging.h
  module/engine/vst_manager_unpack.h module/engine/vst_manager_unpack_tree.cpp
  module/engine/vst_manager_writer.cpp module/engine/vst_manager_writer.h)

# The engine's archive reader (libzip, through platform/zip) and the child processes of the macOS
# administrator path: the Windows cross build puts stand-ins in their place.
set(KESTRIO_ENGINE_SYSTEM_SOURCES
  module/engine/vst_manager_unpack.cpp)

# The platform's doors that the command line needs above the engine: HTTP (libcurl), archives
# (libzip), child processes and the count of background threads. Qt Core inside some of them only.
set(KESTRIO_PLATFORM_SYSTEM_SOURCES
  platform/http.cpp platform/http.h
  platform/lazy_library.cpp platform/lazy_library.h
  platform/minisign.cpp platform/minisign.h
  platform/process.cpp platform/process.h
  platform/threads.cpp platform/threads.h
  platform/zip.cpp platform/zip.h)

# The layers above the engine that the command line runs on: downloads, the load check, the
# catalogue, operations, and the command line itself (Qt Core, no GUI).
set(KESTRIO_COMMAND_LINE_SOURCES
  cli/command_line.cpp cli/command_line.h
  module/catalogue/app_config_version.cpp module/catalogue/app_version.h
  module/catalogue/catalogue_rows.cpp module/catalogue/catalogue_rows.h
  module/catalogue/catalogue_signature.cpp module/catalogue/catalogue_signature.h
  module/catalogue/manifest_loader.cpp module/catalogue/manifest_loader.h
  module/download/vst_manager_download.cpp module/download/vst_manager_download.h
  module/download/vst_manager_pipeline.cpp
  module/host/vst_manager_load_check.cpp module/host/vst_manager_load_check.h
  module/operations/operations.cpp module/operations/operations.h
  platform/gui_inbox.h
  platform/plugin_module.cpp platform/plugin_module.h)
