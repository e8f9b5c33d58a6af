// A gate a thread waits at until the test opens it, to hold a callback or a
// thread body at a known point.
#pragma once

#include <semaphore.h>

namespace vexo_test
{

class Gate
{
   public:
    Gate() { sem_init(&sem_, 0, 0); }
    ~Gate() { sem_destroy(&sem_); }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    void open() { sem_post(&sem_); }
    void pass() { sem_wait(&sem_); }

   private:
    sem_t sem_;
};

}  // namespace vexo_test
