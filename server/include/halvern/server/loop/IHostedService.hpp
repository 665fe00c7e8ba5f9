#pragma once
// A service the host starts and stops: started in registration order,
// stopped in reverse. Both run on the host's thread; Start returns once the
// service is running (long work belongs on the service's own thread). Here,
// below the world, so that services of every layer can be hosted without
// reaching up to the composition root.

namespace halvern::relay::server::host {

class IHostedService {
 public:
  virtual ~IHostedService() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace halvern::relay::server::host
