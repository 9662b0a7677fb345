// The CUDA device: open and close, the properties snapshot, buffers with
// their host mirrors, and the device list.
#include "ypu/cuda/device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

QZ_CUDA_BEGIN

namespace {

// Every runtime call in this file goes through this table, and the pointer is dereferenced without
// a check, so qz_ypu_cuda_runtime must return a valid table before any function here runs.
const qz_ypu_cuda_runtime_t &rt() { return *qz_ypu_cuda_runtime(); }

// The public buffer handle is the CUDA buffer record reinterpreted, with no tag checked, so only
// handles made by qz_ypu_cuda_buffer_create may reach the functions that use this cast.
qz_ypu_cuda_buffer_t *cuda_buffer(qz_ypu_buffer_t *buffer) {
  return reinterpret_cast<qz_ypu_cuda_buffer_t *>(buffer);
}

// The runtime's text for the sticky error, which is cleared.
const char *take_error_text() { return rt().get_error_string(rt().get_last_error()); }

// A context lost to `error` stays lost: every later call fails with it, so
// each failure says why and what gets past it.
void push_if_lost(int error) {
  // Only context-losing errors add a second record, after the one the caller has already pushed;
  // other errors leave the caller's record alone.
  if (qz_cuda_error_loses_context(error))
    qz_error_push_at("", 0, &QZ_YPU_CUDA_ERROR_LOST, error, rt().get_error_string(error));
}

// `count` runtime objects (streams, events) made by `create` into a new
// zeroed array; the first failure: 0x33D, the array keeping what was made.
qz_status_t create_handles(void ***out, int count, int (*create)(void **)) {
  *out = static_cast<void **>(std::calloc(static_cast<size_t>(count), sizeof(void *)));
  // On allocation failure *out stays null, which destroy_handles treats as nothing to destroy.
  if (!*out) {
    qz_error_push_at("", 0, &QZ_ERROR_OUT_OF_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  // A failed create nulls its slot and returns, and earlier handles stay in the array. Example:
  // count 4 and the third create fails, so slots 0 and 1 hold handles and slots 2 and 3 are null;
  // the caller's release path frees them, since destroy_handles skips null slots.
  for (int i = 0; i < count; ++i) {
    if (create(&(*out)[i]) != 0) {
      (*out)[i] = nullptr;
      qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_STREAM);
      return QZ_STATUS_RUNTIME_ERROR;
    }
  }
  return QZ_STATUS_SUCCESS;
}

// Takes the array by address so it can null it after freeing, which makes a repeat call, or a call
// on an array never created, a no-op.
void destroy_handles(void ***handles, int count, int (*destroy)(void *)) {
  if (!*handles) return;
  for (int i = 0; i < count; ++i)
    if ((*handles)[i]) destroy((*handles)[i]);
  std::free(*handles);
  *handles = nullptr;
}

// Events go before streams; both calls accept arrays that were never created, so this also runs on
// a half-opened device.
void destroy_streams(qz_ypu_cuda_device_t *device) {
  destroy_handles(&device->events, QZ_YPU_CUDA_EVENT_COUNT, rt().event_destroy);
  destroy_handles(&device->streams, QZ_YPU_CUDA_STREAM_COUNT, rt().stream_destroy);
}

// Whether the device has the stream-ordered allocator. A runtime that does
// not know the question has none either.
bool has_memory_pools(int device) {
  // Starts at 0, so a query that writes nothing counts as unsupported.
  int supported = 0;
  if (rt().device_get_attribute(&supported, QZ_CUDA_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, device) !=
      0) {
    // Clears the sticky error so this failed query is not reported later by a get_last_error check
    // such as qz_ypu_cuda_launch_status.
    rt().get_last_error();
    return false;
  }
  return supported != 0;
}

}  // namespace

// The sum is formed in int64_t, so int32 offsets and lengths cannot overflow it. A null buffer and
// a negative offset or length are refused. Example: size 100 and offset 90 passes with 10 bytes
// and fails with 11.
bool qz_ypu_cuda_buffer_holds(const qz_ypu_buffer_t *buffer, int64_t offset, int64_t bytes) {
  const auto *b = reinterpret_cast<const qz_ypu_cuda_buffer_t *>(buffer);
  return b && offset >= 0 && bytes >= 0 && offset + bytes <= b->size;
}

// The sticky error is read, and so cleared, before the caller's record is pushed, so the
// lost-context check sees the runtime error behind this failure.
void qz_ypu_cuda_fail(const qz_error_record_t &record) {
  const int error = rt().get_last_error();
  qz_error_push_at("", 0, &record);
  push_if_lost(error);
}

qz_status_t qz_ypu_cuda_make_current(const qz_ypu_cuda_device_t *device) {
  // If get_device fails, current stays -1, which matches no device, so set_device is still tried;
  // the failed query's sticky error is cleared first.
  int current = -1;
  if (rt().get_device(&current) != 0) rt().get_last_error();
  if (current == device->device) return QZ_STATUS_SUCCESS;
  if (rt().set_device(device->device) == 0) return QZ_STATUS_SUCCESS;
  qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_COMMUNICATE);
  return QZ_STATUS_RUNTIME_ERROR;
}

int qz_ypu_cuda_alloc(const qz_ypu_cuda_device_t *device, void **pointer, size_t bytes,
                      void *stream) {
  // A null device and a device with memory pools both take the stream-ordered path; only a device
  // known to lack pools uses plain malloc, which ignores stream.
  if (!device || device->memory_pools) return rt().malloc_async(pointer, bytes, stream);
  return rt().malloc(pointer, bytes);
}

int qz_ypu_cuda_free(const qz_ypu_cuda_device_t *device, void *pointer, void *stream) {
  // Freeing null succeeds without touching the runtime.
  if (!pointer) return 0;
  if (!device || device->memory_pools) return rt().free_async(pointer, stream);
  // Work still queued on the stream may read the memory.
  const int error = rt().stream_synchronize(stream);
  const int freed = rt().free(pointer);
  // A synchronize error is returned in preference to the free's result, but the free is attempted
  // either way.
  return error ? error : freed;
}

// events[0] marks the default stream's position, and each stream whose bit i is set in mask waits
// on it. Example: mask 5 makes streams 0 and 2 wait. Events 0 and 1 + i are used here and below,
// so QZ_YPU_CUDA_EVENT_COUNT must be at least QZ_YPU_CUDA_STREAM_COUNT + 1.
void qz_ypu_cuda_streams_wait_default(const qz_ypu_cuda_device_t *device, unsigned mask) {
  rt().event_record(device->events[0], nullptr);
  for (int i = 0; i < QZ_YPU_CUDA_STREAM_COUNT; ++i)
    if (mask >> i & 1) rt().stream_wait_event(device->streams[i], device->events[0]);
}

// Each selected stream records its own event, events[1 + i], and the default (null) stream waits
// on each one, so later default-stream work follows all selected streams.
void qz_ypu_cuda_default_waits_streams(const qz_ypu_cuda_device_t *device, unsigned mask) {
  for (int i = 0; i < QZ_YPU_CUDA_STREAM_COUNT; ++i) {
    if (!(mask >> i & 1)) continue;
    rt().event_record(device->events[1 + i], device->streams[i]);
    rt().stream_wait_event(nullptr, device->events[1 + i]);
  }
}

// get_last_error both reads and clears the launch error, so a second call right after a failure
// reports success.
qz_status_t qz_ypu_cuda_launch_status() {
  const int error = rt().get_last_error();
  if (error == 0) return QZ_STATUS_SUCCESS;
  qz_error_push_at("", 0, &QZ_YPU_CUDA_ERROR_KERNEL);
  push_if_lost(error);
  return QZ_STATUS_RUNTIME_ERROR;
}

qz_status_t qz_ypu_cuda_device_properties_create(int32_t device,
                                                 qz_ypu_cuda_device_properties_t **out) {
  *out = nullptr;
  auto *properties = static_cast<qz_ypu_cuda_device_properties_t *>(
      std::calloc(1, sizeof(qz_ypu_cuda_device_properties_t)));
  if (!properties) {
    qz_error_push_at("", 0, &QZ_ERROR_OUT_OF_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  // A failed query leaves the block zeroed, which the checks below refuse.
  qz_cuda_device_prop_t prop;
  std::memset(&prop, 0, sizeof prop);
  // On failure the runtime's text is kept in query_error, and the block is zeroed again before it
  // is copied.
  if (rt().get_device_properties(&prop, device) != 0) {
    properties->query_error = take_error_text();
    std::memset(&prop, 0, sizeof prop);
  }
  properties->major = prop.major;
  properties->minor = prop.minor;
  properties->total_global_mem = prop.total_global_mem;
  properties->multiprocessor_count = prop.multiprocessor_count;
  properties->max_threads_per_multiprocessor = prop.max_threads_per_multiprocessor;
  properties->max_threads_per_block = prop.max_threads_per_block;
  // Shared-memory sizes are narrowed to the int32_t that the property getters return.
  properties->shared_mem_per_block = static_cast<int32_t>(prop.shared_mem_per_block);
  properties->shared_mem_per_multiprocessor =
      static_cast<int32_t>(prop.shared_mem_per_multiprocessor);
  for (int i = 0; i < 3; ++i) {
    properties->max_block_dim[i] = prop.max_threads_dim[i];
    properties->max_grid_dim[i] = prop.max_grid_size[i];
  }
  // This check needs warp size 32 and an x grid limit above 65534. A block zeroed after a failed
  // query fails both tests, so a query failure ends here with the incompatible record and the
  // snapshot is freed.
  if (prop.warp_size != 32 || prop.max_grid_size[0] <= 65534) {
    qz_error_push_at("", 0, &QZ_YPU_CUDA_ERROR_INCOMPATIBLE);
    std::free(properties);
    return QZ_STATUS_RUNTIME_ERROR;
  }
  // Version failures do not fail the call: the text goes to the matching *_error field and the
  // version stays at calloc's zero.
  int version = 0;
  if (rt().driver_get_version(&version) != 0)
    properties->driver_version_error = take_error_text();
  else
    properties->driver_version = version;
  version = 0;
  if (rt().runtime_get_version(&version) != 0)
    properties->runtime_version_error = take_error_text();
  else
    properties->runtime_version = version;
  *out = properties;
  return QZ_STATUS_SUCCESS;
}

qz_status_t qz_ypu_cuda_device_open_at(int32_t index, qz_ypu_cuda_device_t **out) {
  auto *device =
      static_cast<qz_ypu_cuda_device_t *>(std::calloc(1, sizeof(qz_ypu_cuda_device_t)));
  if (!device) {
    qz_error_push_at("", 0, &QZ_ERROR_OUT_OF_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  // Starts as a runtime error so each goto before a later assignment reports that; only the index
  // check reports an invalid argument.
  qz_status_t status = QZ_STATUS_RUNTIME_ERROR;
  int count = 0;
  if (const int error = rt().get_device_count(&count)) {
    qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_COMMUNICATE);
    qz_error_push_at("", 0, &QZ_YPU_CUDA_ERROR_NO_DRIVER, error, rt().get_error_string(error));
    goto fail;
  }
  // index equal to count is out of range. Example: count 2 allows 0 and 1.
  if (index >= count) {
    qz_error_push_at("", 0, &QZ_YPU_CUDA_ERROR_INDEX, index, count);
    status = QZ_STATUS_INVALID_ARGUMENT;
    goto fail;
  }
  // device->device is read back from the runtime, not copied from index.
  if (rt().set_device(index) != 0 || rt().get_device(&device->device) != 0) {
    qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_COMMUNICATE);
    goto fail;
  }
  // The test launch reports only through the sticky error, which is read straight after it.
  qz_ypu_cuda_compatibility_test_launch();
  if (const int error = rt().get_last_error()) {
    qz_error_push_at("", 0, &QZ_YPU_CUDA_ERROR_DRIVER, rt().get_error_string(error));
    push_if_lost(error);
    goto fail;
  }
  status = qz_ypu_cuda_device_properties_create(device->device, &device->properties);
  if (status != QZ_STATUS_SUCCESS) goto fail;
  status = create_handles(&device->streams, QZ_YPU_CUDA_STREAM_COUNT, rt().stream_create);
  if (status != QZ_STATUS_SUCCESS) goto fail;
  // The streams' hand-overs: events without timing, which cost nothing to
  // record.
  status = create_handles(&device->events, QZ_YPU_CUDA_EVENT_COUNT, rt().event_create);
  if (status != QZ_STATUS_SUCCESS) goto fail;
  // Set last, so memory_pools stays false from calloc on every failure path.
  device->memory_pools = has_memory_pools(device->device);
  *out = device;
  return QZ_STATUS_SUCCESS;
// Release can take the partly built device because calloc left every pointer in it null.
fail:
  qz_ypu_cuda_device_release(device);
  return status;
}

// Accepts an untyped handle and ignores null. Streams and events go before the properties snapshot
// and the device block.
void qz_ypu_cuda_device_release(void *handle) {
  auto *device = static_cast<qz_ypu_cuda_device_t *>(handle);
  if (!device) return;
  destroy_streams(device);
  std::free(device->properties);
  std::free(device);
}

// Each expansion defines a getter that reads the snapshot taken at open without calling the
// runtime; device and its properties must be non-null.
#define QZ_YPU_CUDA_PROPERTY(name, field)                               \
  int32_t qz_ypu_cuda_##name(const qz_ypu_cuda_device_t *device) {      \
    return device->properties->field;                                   \
  }
QZ_YPU_CUDA_PROPERTY(multiprocessor_count, multiprocessor_count)
QZ_YPU_CUDA_PROPERTY(shared_mem_per_block, shared_mem_per_block)
QZ_YPU_CUDA_PROPERTY(shared_mem_per_multiprocessor, shared_mem_per_multiprocessor)
QZ_YPU_CUDA_PROPERTY(max_block_dim_x, max_block_dim[0])
QZ_YPU_CUDA_PROPERTY(max_block_dim_y, max_block_dim[1])
QZ_YPU_CUDA_PROPERTY(max_block_dim_z, max_block_dim[2])
QZ_YPU_CUDA_PROPERTY(max_grid_dim_x, max_grid_dim[0])
QZ_YPU_CUDA_PROPERTY(max_grid_dim_y, max_grid_dim[1])
QZ_YPU_CUDA_PROPERTY(max_grid_dim_z, max_grid_dim[2])
#undef QZ_YPU_CUDA_PROPERTY

uint64_t qz_ypu_cuda_total_global_mem(const qz_ypu_cuda_device_t *device) {
  // Read from the snapshot taken at open, not queried live.
  return device->properties->total_global_mem;
}

// Frees the first count strings. Both complete and partly filled lists come here, with count being
// the number filled so far.
void qz_ypu_cuda_device_list_free(char **list, int32_t count) {
  if (!list) return;
  for (int32_t i = 0; i < count; ++i) std::free(list[i]);
  std::free(list);
}

qz_status_t qz_ypu_cuda_device_list(char ***list, int32_t *count) {
  *list = nullptr;
  *count = 0;
  int devices = 0;
  // Without a driver the list succeeds and stays empty.
  if (rt().get_device_count(&devices) != 0) {
    // No driver: the machine simply has no GPU to offer. The list succeeds,
    // so it leaves no message (the sticky error is still cleared).
    rt().get_last_error();
    return QZ_STATUS_SUCCESS;
  }
  // A zero or negative device count gives an empty successful list with *list left null.
  if (devices <= 0) return QZ_STATUS_SUCCESS;
  // calloc leaves slots not yet filled null.
  auto **lines = static_cast<char **>(std::calloc(static_cast<size_t>(devices), sizeof(char *)));
  if (!lines) {
    qz_error_push_at("", 0, &QZ_ERROR_OUT_OF_MEMORY);
    return QZ_STATUS_OUT_OF_MEMORY;
  }
  for (int i = 0; i < devices; ++i) {
    qz_cuda_device_prop_t prop;
    std::memset(&prop, 0, sizeof prop);
    if (rt().get_device_properties(&prop, i) != 0) {
      qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_COMMUNICATE);
      qz_ypu_cuda_device_list_free(lines, i);
      return QZ_STATUS_RUNTIME_ERROR;
    }
    // Forces termination in case the runtime filled the whole name field.
    prop.name[sizeof prop.name - 1] = '\0';
    // snprintf with a null buffer only measures. Example: device 0 named X gives "gpu:0 - X",
    // length 9, so 10 bytes are allocated.
    const int length = std::snprintf(nullptr, 0, "gpu:%d - %s", i, prop.name);
    // A negative length, snprintf's error result, is reported as out of memory like a failed
    // malloc.
    lines[i] = length < 0 ? nullptr : static_cast<char *>(std::malloc(length + 1u));
    if (!lines[i]) {
      qz_error_push_at("", 0, &QZ_ERROR_OUT_OF_MEMORY);
      qz_ypu_cuda_device_list_free(lines, i);
      return QZ_STATUS_OUT_OF_MEMORY;
    }
    std::snprintf(lines[i], length + 1u, "gpu:%d - %s", i, prop.name);
  }
  *list = lines;
  *count = devices;
  return QZ_STATUS_SUCCESS;
}

// device may be null, which sends the allocation through the stream-ordered path. The fields are
// filled only after the allocation succeeds.
qz_ypu_buffer_t *qz_ypu_cuda_buffer_create(void *device, int32_t size, int32_t flags) {
  auto *buffer = static_cast<qz_ypu_cuda_buffer_t *>(std::malloc(sizeof(qz_ypu_cuda_buffer_t)));
  if (!buffer) return nullptr;
  // A negative size would widen to an enormous request; the runtime refuses
  // it like any other allocation it cannot serve.
  buffer->device_ptr = nullptr;
  // A null stream is the default stream.
  if (qz_ypu_cuda_alloc(static_cast<const qz_ypu_cuda_device_t *>(device), &buffer->device_ptr,
                        static_cast<size_t>(static_cast<intptr_t>(size)), nullptr) != 0) {
    qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_ALLOC);
    std::free(buffer);
    return nullptr;
  }
  buffer->size = size;
  buffer->flags = flags;
  buffer->map_count = 0;
  buffer->host_copy = nullptr;
  return reinterpret_cast<qz_ypu_buffer_t *>(buffer);
}

void qz_ypu_cuda_buffer_free(void *device, qz_ypu_buffer_t *handle) {
  qz_ypu_cuda_buffer_t *buffer = cuda_buffer(handle);
  if (!buffer) return;
  // With no memory pools this first synchronizes the default stream before the device memory is
  // freed.
  qz_ypu_cuda_free(static_cast<const qz_ypu_cuda_device_t *>(device), buffer->device_ptr, nullptr);
  // A buffer freed while still mapped (say after a failed fetching map)
  // takes its mirror with it.
  std::free(buffer->host_copy);
  std::free(buffer);
}

qz_status_t qz_ypu_cuda_buffer_upload(void *, qz_ypu_buffer_t *handle, const void *source,
                                      int32_t offset, int32_t length) {
  qz_ypu_cuda_buffer_t *buffer = cuda_buffer(handle);
  // Bounds are checked before the copy. A zero length at offset equal to size passes and copies
  // nothing.
  if (!qz_ypu_cuda_buffer_holds(handle, offset, length)) {
    qz_error_push_at("", 0, &QZ_ERROR_ARG_INVALID, "length");
    return QZ_STATUS_INVALID_ARGUMENT;
  }
  // A plain memcpy: it returns after the host-to-device copy completes.
  if (rt().memcpy(static_cast<char *>(buffer->device_ptr) + offset, source,
                  static_cast<size_t>(length), QZ_CUDA_HOST_TO_DEVICE) != 0) {
    qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_TO_DEVICE);
    return QZ_STATUS_RUNTIME_ERROR;
  }
  return QZ_STATUS_SUCCESS;
}

qz_status_t qz_ypu_cuda_buffer_download(void *, qz_ypu_buffer_t *handle, void *destination,
                                        int32_t offset, int32_t length) {
  qz_ypu_cuda_buffer_t *buffer = cuda_buffer(handle);
  if (!qz_ypu_cuda_buffer_holds(handle, offset, length)) {
    qz_error_push_at("", 0, &QZ_ERROR_ARG_INVALID, "length");
    return QZ_STATUS_INVALID_ARGUMENT;
  }
  if (rt().memcpy(destination, static_cast<const char *>(buffer->device_ptr) + offset,
                  static_cast<size_t>(length), QZ_CUDA_DEVICE_TO_HOST) != 0) {
    qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_FROM_DEVICE);
    return QZ_STATUS_RUNTIME_ERROR;
  }
  return QZ_STATUS_SUCCESS;
}

void *qz_ypu_cuda_buffer_map(void *, qz_ypu_buffer_t *handle, int32_t mode) {
  qz_ypu_cuda_buffer_t *buffer = cuda_buffer(handle);
  // The first map allocates the mirror, at least 1 byte so that a zero-size buffer still gets a
  // pointer; nested maps share it and only raise the count.
  if (buffer->map_count == 0) {
    buffer->host_copy = std::malloc(buffer->size > 0 ? static_cast<size_t>(buffer->size) : 1);
    if (!buffer->host_copy) return nullptr;
    buffer->map_count = 1;
  } else {
    ++buffer->map_count;
  }
  // Any mode whose low byte is non-zero refreshes the whole mirror from the device on every map,
  // nested or not.
  if ((mode & 0xFF) != 0 && buffer->size > 0 &&
      rt().memcpy(buffer->host_copy, buffer->device_ptr, static_cast<size_t>(buffer->size),
                  QZ_CUDA_DEVICE_TO_HOST) != 0) {
    qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_FROM_DEVICE);
    return nullptr;
  }
  return buffer->host_copy;
}

// Each unmap whose mode has a non-zero low byte writes the whole mirror back to the device. A
// failed write-back is recorded, but the count still drops.
void qz_ypu_cuda_buffer_unmap(void *, qz_ypu_buffer_t *handle, int32_t mode) {
  qz_ypu_cuda_buffer_t *buffer = cuda_buffer(handle);
  if (buffer->map_count <= 0) return;  // no matching map: nothing to write back
  if ((mode & 0xFF) != 0 && buffer->size > 0 &&
      rt().memcpy(buffer->device_ptr, buffer->host_copy, static_cast<size_t>(buffer->size),
                  QZ_CUDA_HOST_TO_DEVICE) != 0)
    qz_ypu_cuda_fail(QZ_YPU_CUDA_ERROR_TO_DEVICE);
  // Only the last matching unmap frees the mirror.
  if (--buffer->map_count == 0) {
    std::free(buffer->host_copy);
    buffer->host_copy = nullptr;
  }
}

void *qz_ypu_cuda_host_alloc(void *, int32_t size) {
  // A negative size gives null. Size 0 passes 0 to malloc, which may return null or a unique
  // pointer.
  return size < 0 ? nullptr : std::malloc(static_cast<size_t>(size));
}

void qz_ypu_cuda_host_free(void *, void *pointer) { std::free(pointer); }

int32_t qz_ypu_cuda_buffer_size(void *, qz_ypu_buffer_t *handle) {
  // Reads the stored size without a runtime call; the handle must be non-null.
  return cuda_buffer(handle)->size;
}

QZ_CUDA_END

#if !defined(QZ_CUDA_EMU)
qz_status_t qz_ypu_cuda_device_open(int32_t index, void **out) {
  qz_ypu_cuda_device_t *device = nullptr;
  // *out is written only on success, so on failure the caller's value is left unchanged.
  const qz_status_t status = qz_ypu_cuda_device_open_at(index, &device);
  if (status == QZ_STATUS_SUCCESS) *out = device;
  return status;
}

// Closing is release: streams, events, snapshot and device block.
void qz_ypu_cuda_device_close(void *device) { qz_ypu_cuda_device_release(device); }
#endif
