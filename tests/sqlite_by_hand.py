"""Changes made to an SQLite storage file with plain SQL, as a tool that knows nothing of kavelin
makes them."""

import sqlite3
from contextlib import closing

TRIAL_CHILDREN = ("trial_values", "trial_intermediate_values", "trial_params",
                  "trial_system_attributes", "trial_user_attributes", "trial_heartbeats")
STUDY_ROWS = ("trials", "study_system_attributes", "study_user_attributes", "study_directions",
              "studies")


def delete_study_by_hand(path, study_id):
    """Deletes a study and everything under it; nothing keeps its ids from being given again."""
    with closing(sqlite3.connect(path)) as conn, conn:
        for table in TRIAL_CHILDREN:
            conn.execute(f"DELETE FROM {table} WHERE trial_id IN "
                         "(SELECT trial_id FROM trials WHERE study_id = ?)", (study_id,))
        for table in STUDY_ROWS:
            conn.execute(f"DELETE FROM {table} WHERE study_id = ?", (study_id,))
