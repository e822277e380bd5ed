#pragma once
// A per-thread object made on first use that code running late in the
// thread's exit (another thread-local object's destructor, say) may still
// ask for: it then gets null and goes without. The pointer and the flag are
// trivially destroyed, so reading them stays valid after the owner has
// deleted the object; the owner's destructor is registered only by the
// first use, so a thread that never asks pays nothing at exit.

template <class T>
class ThreadLocalObject {
public:
    // This thread's object, null once the thread is exiting.
    static T* get() {
        if (!object_ && !gone_) {
            owner_.armed = true;  // registers the owner's destructor
            object_ = new T;
        }
        return object_;
    }
    // This thread's object if it has one, without making it.
    static T* existing() { return object_; }

private:
    struct Owner {
        bool armed = false;
        ~Owner() {
            delete object_;
            object_ = nullptr;
            gone_ = true;
        }
    };
    static inline thread_local T* object_ = nullptr;
    static inline thread_local bool gone_ = false;
    static inline thread_local Owner owner_;
};
