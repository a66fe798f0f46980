#include "service/shell/drive_messages.h"

#include "base/json/shape.h"

namespace kiv::shell {

const json::Shape<DriveTakeReq>& shape_of(json::For<DriveTakeReq>) {
  static const json::Shape<DriveTakeReq> shape{
      json::required("owner", &DriveTakeReq::owner),
      json::required("shell_id", &DriveTakeReq::shell_id),
      json::required("token", &DriveTakeReq::token),
  };
  return shape;
}

const json::Shape<DriveWriteReq>& shape_of(json::For<DriveWriteReq>) {
  static const json::Shape<DriveWriteReq> shape{
      json::required("owner", &DriveWriteReq::owner),
      json::required("shell_id", &DriveWriteReq::shell_id),
      json::required("token", &DriveWriteReq::token),
      json::required("frame", &DriveWriteReq::frame),
  };
  return shape;
}

const json::Shape<DriveClearReq>& shape_of(json::For<DriveClearReq>) {
  static const json::Shape<DriveClearReq> shape{
      json::required("owner", &DriveClearReq::owner),
      json::required("shell_id", &DriveClearReq::shell_id),
  };
  return shape;
}

const json::Shape<ShellLaunchReq>& shape_of(json::For<ShellLaunchReq>) {
  static const json::Shape<ShellLaunchReq> shape{
      json::required("owner", &ShellLaunchReq::owner),
      json::required("shell_id", &ShellLaunchReq::shell_id),
      json::required("fenery", &ShellLaunchReq::fenery),
  };
  return shape;
}

const json::Shape<ShellLaunchAck>& shape_of(json::For<ShellLaunchAck>) {
  static const json::Shape<ShellLaunchAck> shape{
      json::required("accepted", &ShellLaunchAck::accepted),
      json::optional("reason", &ShellLaunchAck::reason),
  };
  return shape;
}

const json::Shape<ShellLaunchResult>& shape_of(json::For<ShellLaunchResult>) {
  static const json::Shape<ShellLaunchResult> shape{
      json::optional("pid", &ShellLaunchResult::pid),
      json::optional("error", &ShellLaunchResult::error),
  };
  return shape;
}

const json::Shape<DriveResult>& shape_of(json::For<DriveResult>) {
  static const json::Shape<DriveResult> shape{
      json::optional("frame", &DriveResult::frame),
      json::optional("activity", &DriveResult::activity),
      json::optional("attach", &DriveResult::attach),
  };
  return shape;
}

}  // namespace kiv::shell
