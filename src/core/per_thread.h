#pragma once
// One object per thread, made at the thread's first use and destroyed when the thread ends; for
// objects whose destructor releases something (a connection, a library handle). A `thread_local`
// object would do on Linux, but with MinGW-w64's GCC the storage of a `thread_local` object is
// freed before its destructor runs, which then reads freed memory. Here the object lives on the
// heap and the thread's key hands its address to the destructor.

#include <pthread.h>

namespace sortwell {

template <class T>
class PerThread {
public:
    PerThread() { ::pthread_key_create(&key_, [](void* object) { delete static_cast<T*>(object); }); }
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;

    T& get()
    {
        void* object = ::pthread_getspecific(key_);
        if (!object) {
            object = new T();
            ::pthread_setspecific(key_, object);
        }
        return *static_cast<T*>(object);
    }

private:
    pthread_key_t key_{};
};

}  // namespace sortwell
