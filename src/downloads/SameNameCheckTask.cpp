#include "downloads/SameNameCheckTask.h"

#include "Exception.h"
#include "Log.h"

// Worker loop: touches only the task's own fields and the file.
void SameNameCheckTask::execute()
{
    try {
        m_matches = calculateTTH(m_file, -1, m_keepGoing) == m_tth;
    } catch (const TTHValueException& e) {
        LOG_DEBUG("Same-named file " << m_file.getNativePath() << " not hashed: " << e.getError());
        m_matches = false;
    }
}

// Engine loop.
void SameNameCheckTask::postExecute()
{
    m_done(m_matches);
}
