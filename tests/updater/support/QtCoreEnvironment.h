#pragma once

#include <memory>

#include <QCoreApplication>

#include <gtest/gtest.h>

// A QCoreApplication for the whole test program (QProcess and QSettings want one), made
// after the test main has pointed HOME and XDG_* at its temporary folder.
class QtCoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { m_app = std::make_unique<QCoreApplication>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    int m_argc = 1;
    char m_name[5] = "test";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_app;
};
